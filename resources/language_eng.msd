Zerkon Vistel
-
https://www.example.com/zerkon-vistel
/cabinet/
Could not start the network. Zerkon Vistel will close.
Account information
Account
Services
Payments
Item
Amount
Switch internet off
Switch internet on
Balance
RUB
Web cabinet
Settings
About
Exit
Connection
Server address:
Port:
Login:
Password:
Refresh period (seconds):
Web server:
Other settings
Switch internet on at start-up
Switch internet off on exit
Start when I log in
Save entered data
Language:
OK
Cancel
Messages
Close
Delete
Another program is using the message store, so the message was not deleted. Please try again in a moment.
A new version %s of Zerkon Vistel is available (you have %s). The program will now close and update itself.
New messages
You have new messages from your provider.
Discounts
Zerkon Vistel settings
The language will change after a restart. Zerkon Vistel will now restart.
